#pragma once

#include <string>

namespace service {

// What answers on the command port before we bind it.
enum class ProbeOutcome {
  kFree,           // nothing answers: refused, reset, silent for 3 s
  kOtherProgram,   // a peer that breaks the protocol (a non-TLS program, a broken body)
  kOurInstance,    // another instance of this service: its banner came back
  kOtherServer,    // some other server answered
};

// Sends one GET for "/" to 127.0.0.1:`port` (3 s to connect, 3 s for each
// wait for data) and classifies what came back. With `client_auth_file`,
// over TLS presenting that file's certificate and key, without verifying
// the answering server (any server there is the finding); else plain HTTP.
ProbeOutcome ProbeCommandPort(int port, const std::string* client_auth_file);

// The duplicate probe of the start-up: logs why the port is taken. True
// when nothing answers on the command port. With `https`, a
// client-authentication file is made for the probe and removed after it;
// a failure to make it is thrown to the start-up.
bool verify_duplicate(int port, bool https);

}  // namespace service
