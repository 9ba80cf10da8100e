// proctor-policy-service: the local HTTPS identity provider and policy service that demos and
// integration tests run the agent against. Listens on 127.0.0.1 only.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "policy_service.h"

namespace {

// Printed on standard output for --help, and on standard error ahead of the message when an
// argument is malformed or a required option is missing.
constexpr const char* kUsage = R"(usage: proctor-policy-service OPTIONS

Required:
  --cert FILE            server certificate (PEM), e.g. from generate_cert.sh
  --key FILE             its private key (PEM)
  --rules FILE           JSON array served as the forbidden-process rules (read per request)
  --devices FILE         JSON array seeding the device registry (each record with an id)
  --client-secret TEXT   the client secret the token endpoint accepts
  --api-key TEXT         the key policy requests must carry in X-Authorization

Optional:
  --port N               port on 127.0.0.1; 0 (the default) picks a free one
  --client-id TEXT       the client id the token endpoint accepts (default: proctoring)
  --token-path PATH      path of the token endpoint
                         (default: /auth/realms/kelvora/protocol/openid-connect/token)
  --token-lifetime SECS  how long an issued token is accepted (default: 300)
  --control-token TEXT   serves the test control interface under /control/ to requests
                         carrying this value in X-Control-Token; without it there is none
  --verbose              logs each request to standard error

Once listening, prints one line "listening on 127.0.0.1:PORT" on standard output.
SIGTERM or SIGINT stops it.
)";

// The result reflects the file stream, not the string stream, so an existing empty file counts as
// read and a path that cannot be opened does not. Any earlier content of text is replaced.
bool readFile(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  text = content.str();
  return static_cast<bool>(file);
}

// cpp-httplib listens with a backlog of 5, which drops connections when a client opens many at
// once; listening again on the bound socket widens it.
class Server final : public httplib::SSLServer {
 public:
  using SSLServer::SSLServer;
  // Needs the socket that binding stores in svr_sock_, so call it only after a successful bind.
  void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

// Returns the exit status 2 so that main can report and leave in one statement.
int fail(const std::string& message) {
  std::cerr << "proctor-policy-service: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using proctor::policy_service::ServiceOptions;

  std::map<std::string, std::string> arguments;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (name == "--verbose") {
      verbose = true;
      continue;
    }
    // Every option left at this point takes a value, so a name in last place is refused just like
    // a word without the leading dashes.
    if (!name.starts_with("--") || i + 1 >= argc) {
      std::cerr << kUsage;
      return fail("unexpected argument " + name);
    }
    // Stores the name without its dashes and steps over the value: "--port 8443" becomes
    // arguments["port"] = "8443". A repeated option keeps its last value.
    arguments[name.substr(2)] = argv[++i];
  }
  // Removes what it returns, so whatever is left in the map after the last call is an option
  // nobody asked for.
  const auto take = [&](const std::string& name, std::string fallback) {
    const auto found = arguments.find(name);
    if (found == arguments.end()) {
      return fallback;
    }
    std::string value = found->second;
    arguments.erase(found);
    return value;
  };

  const std::string certFile = take("cert", "");
  const std::string keyFile = take("key", "");
  const std::string devicesFile = take("devices", "");
  ServiceOptions options;
  options.rulesFile = take("rules", "");
  options.clientSecret = take("client-secret", "");
  options.apiKey = take("api-key", "");
  // The current member value is passed as the fallback, so the defaults for the client id and
  // token path stay in ServiceOptions.
  options.clientId = take("client-id", options.clientId);
  options.tokenPath = take("token-path", options.tokenPath);
  options.controlToken = take("control-token", "");
  int port = 0;
  try {
    options.tokenLifetime = std::chrono::seconds(std::stol(take("token-lifetime", "300")));
    port = std::stoi(take("port", "0"));
  } catch (const std::exception&) {
    return fail("--port and --token-lifetime take numbers");
  }
  // Must follow the last take call, or a valid option would be reported as unknown.
  if (!arguments.empty()) {
    return fail("unknown option --" + arguments.begin()->first);
  }
  if (certFile.empty() || keyFile.empty() || devicesFile.empty() || options.rulesFile.empty() ||
      options.clientSecret.empty() || options.apiKey.empty()) {
    std::cerr << kUsage;
    return fail("missing a required option");
  }
  std::string text;
  // Only checks at startup that the file can be read; the content is dropped, since text is
  // overwritten by the devices file next.
  if (!readFile(options.rulesFile, text)) {
    return fail("cannot read " + options.rulesFile);
  }
  std::vector<proctor::policy_service::DeviceEntry> devices;
  if (!readFile(devicesFile, text)) {
    return fail("cannot read " + devicesFile);
  }
  if (auto problem = proctor::policy_service::parseDevices(text, devices); !problem.empty()) {
    return fail(devicesFile + ": " + problem);
  }

  // The signal thread below is the only one to receive these.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Threads inherit the mask of the thread that starts them, so this has to come before the server
  // or the signal thread starts any.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that goes away mid-reply must not end the service.
  signal(SIGPIPE, SIG_IGN);

  Server server(certFile.c_str(), keyFile.c_str());
  if (!server.is_valid()) {
    return fail("cannot load the certificate or key");
  }
  // The routes added by install keep a pointer to this object, so it must live as long as the
  // server handles requests.
  proctor::policy_service::PolicyService service(std::move(options), std::move(devices));
  service.install(server);
  server.set_payload_max_length(std::size_t{1024} * 1024);
  // Each keep-alive connection holds a worker; tests keep many open at once. The server takes
  // ownership of the queue.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  if (verbose) {
    server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
      std::cerr << request.method << " " << request.target << " " << response.status << "\n";
    });
  }

  // With port 0 the system's choice is stored back into port, so the line printed below names the
  // real port.
  const bool bound = port == 0 ? (port = server.bind_to_any_port("127.0.0.1")) > 0
                               : server.bind_to_port("127.0.0.1", port);
  if (!bound) {
    return fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  server.widenBacklog();
  // Nothing is kept past the process, so a stop signal ends it at once rather than waiting for
  // keep-alive connections and delayed replies to finish.
  std::thread([stopSignals] {
    // sigwait takes a signal that is blocked and pending, which is why the mask above is needed.
    // The set is captured by copy because the thread is detached.
    int received = 0;
    sigwait(&stopSignals, &received);
    // _Exit runs no destructors or exit handlers and flushes nothing, so buffered C output has to
    // be written first.
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
  // The socket is already listening here, so a client that waits for this line can connect at
  // once. The flush matters when standard output is a pipe, which is buffered.
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  // Blocks while the service runs; a normal stop goes through the signal thread instead of
  // returning here.
  if (!server.listen_after_bind()) {
    return fail("stopped listening");
  }
  return 0;
}
