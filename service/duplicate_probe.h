#pragma once

namespace service {

// What answers on the command port before we bind it.
enum class ProbeOutcome {
  kFree,           // nothing answers: refused, reset, silent for 3 s
  kOtherProgram,   // a peer that breaks the protocol (a non-TLS program, a broken body)
  kOurInstance,    // another instance of this service: its banner came back
  kOtherServer,    // some other server answered
};

// Sends one GET for "/" to 127.0.0.1:`port` (3 s to connect, 3 s for each
// wait for data) and classifies what came back.
ProbeOutcome ProbeCommandPort(int port);

// The duplicate probe of the start-up: logs why the port is taken. True
// when nothing answers on the command port.
bool verify_duplicate(int port);

}  // namespace service
