// The whole program with a fault proxy between the client and each half of the service: the tests
// break the network or the service's answers there while the program runs.
#pragma once

#include "FaultSupport.h"
#include "PhoneTestSupport.h"
#include "ProgramHarness.h"

namespace tellaro::testing {

class ProgramFixture : public ProgramHarness {
  protected:
    ProgramFixture() {
        options.proxies = true;
        options.answerDelayMs = 200;
        options.timeouts = TransportTimeouts{3000ms, 4s, 60000ms};
        options.name = "faults";
    }
};

}  // namespace tellaro::testing
