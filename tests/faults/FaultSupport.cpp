/*
 * Prints a test driver by its name, so parameterised test names show the driver.
 */
#include "FaultSupport.h"

#include <cstdio>
#include <cstdlib>

#include "support/OdbcTestEnv.h"

void PrintTo(TestDriver driver, std::ostream* os) {
    *os << TestDriverName(driver);
}
