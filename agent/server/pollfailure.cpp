#include "agent/server/pollfailure.h"

std::string PollFailure::describe(Watchdog::Verdict verdict, AgentTransport::Answer const& answer,
                                  std::string const& libraryLog, AgentConfig const& config) {
  if (verdict == Watchdog::Verdict::kDeadline || answer.code == CURLE_OPERATION_TIMEDOUT) {
    return "no complete answer within " + std::to_string(config.pollTimeoutSeconds) +
           " s (poll-timeout-s), cancelled";
  }
  if (verdict == Watchdog::Verdict::kTooLarge) {
    return "the answer took more than " + std::to_string(config.maxDocumentMib) +
           " MiB (max-document-mib), cancelled";
  }
  if (answer.status == 401 || answer.status == 403) {
    return "the server refused the credentials (HTTP " + std::to_string(answer.status) +
           "); check token, gateway-token or the client certificate";
  }
  std::string const problem = answer.problem();
  if (problem.find("not trusted") != std::string::npos) {
    return problem + "; set ca-file to the CA that signs the server's certificate";
  }
  if (problem.find("client certificate") != std::string::npos) {
    return problem + "; check client-cert and client-key";
  }
  if (problem.find("TLS protocol version") != std::string::npos) {
    return problem + "; the server must offer TLS 1.2 or later";
  }
  if (problem.find("proxy refused authentication") != std::string::npos) {
    return problem +
           "; give the proxy's user and password in proxy (http://USER:PASSWORD@HOST:PORT)";
  }
  if (problem.find("TLS handshake refused") != std::string::npos) {
    return problem + "; no reason given: does the server want a client certificate (client-cert)?";
  }
  if (answer.code == 0 && (answer.status < 200 || answer.status >= 300)) {
    return "the server answered " + problem;
  }
  if (libraryLog.find("Failed to parse response!") != std::string::npos) {
    return "the server's answer could not be read: no polling interval the library can read "
           "(hh:mm:ss) and nothing to act on";
  }
  return "the server could not be reached or sent no usable answer";
}
