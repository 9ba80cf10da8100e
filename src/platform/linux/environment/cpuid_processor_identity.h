// The processor's own answer, through the CPUID instruction.
#pragma once

#include "platform/environment_facts.h"

namespace proctor {

class CpuidProcessorIdentity final : public ProcessorIdentity {
 public:
  // Reads leaf 0x40000000 only when leaf 1 sets the hypervisor bit; nothing on processors
  // without CPUID.
  ProcessorHypervisor hypervisor() const override;
};

}  // namespace proctor
