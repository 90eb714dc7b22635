#pragma once

#include <ostream>

#include "support/TestHandheld.h"

// Shared pieces of the fault tests: the driver in test names (the payloads
// of data requests are in support/TestHandheld.h).

enum class TestDriver;
// Test names show the driver, not its bytes.
void PrintTo(TestDriver driver, std::ostream* os);
