/*
 * Asks the processor whether it runs under a hypervisor and, if so, reads the hypervisor's
 * signature. On other architectures the default result is returned.
 */
#include "platform/linux/environment/cpuid_processor_identity.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace proctor {

ProcessorHypervisor CpuidProcessorIdentity::hypervisor() const {
  ProcessorHypervisor result;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
    return result;
  }
  result.hypervisorBit = (ecx & (1U << 31U)) != 0;
  if (!result.hypervisorBit) {
    return result;
  }
  // The hypervisor leaves lie above the basic range, which __get_cpuid refuses to read.
  __cpuid(0x40000000U, eax, ebx, ecx, edx);
  // The signature is spread over EBX, ECX and EDX in that order, four bytes each.
  std::array<char, 12> signature{};
  std::memcpy(signature.data(), &ebx, 4);
  std::memcpy(signature.data() + 4, &ecx, 4);
  std::memcpy(signature.data() + 8, &edx, 4);
  result.signature.assign(signature.data(), signature.size());
  // Trailing NULs and spaces go first, then everything from an inner NUL: "KVMKVMKVM" with three
  // NULs ends at index 8 and keeps 9 characters.
  const auto end = result.signature.find_last_not_of(std::string_view("\0 ", 2));
  result.signature.resize(end == std::string::npos ? 0 : end + 1);
  if (const auto nul = result.signature.find('\0'); nul != std::string::npos) {
    result.signature.resize(nul);
  }
#endif
  return result;
}

}  // namespace proctor
