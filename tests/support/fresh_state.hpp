// For tests only: empties every write-once cell of the process (the installer path and address,
// the installed log, the release-lookup address), so a test can start as a fresh program would.
// Call it while no other thread uses the cells, e.g. in a fixture's SetUp.
#pragma once

namespace kp::test {

void reset_write_once_cells();

}  // namespace kp::test
