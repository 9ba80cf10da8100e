// A private D-Bus session bus for tests: its own dbus-daemon, ended with the object.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace proctor::testing {

class PrivateBus {
 public:
  // Starts dbus-daemon in a fresh temporary directory, with `environment` (KEY=VALUE) added to
  // this process's for the services it starts on demand; the test fails when it does not come
  // up.
  explicit PrivateBus(const std::vector<std::string>& environment = {});
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ready() const { return !m_address.empty(); }
  // The address to connect to, as DBUS_SESSION_BUS_ADDRESS takes it.
  const std::string& address() const { return m_address; }

 private:
  std::filesystem::path m_directory;
  std::string m_address;
  pid_t m_daemon = -1;
};

}  // namespace proctor::testing
