#pragma once

namespace au::test {

// Whether this run is a CI run (CI=true, as CI services set it).
[[nodiscard]] bool runningUnderCi();

// Under CI, a test that skips itself fails instead. A skip says that the machine could not show a
// behaviour (no tmpfs, a port taken, root writing where others cannot); an integration program is one
// ctest test and exits 0 after a skip, so without this a CI run would report as shown what it never ran.
// Call after InitGoogleTest and before RUN_ALL_TESTS; does nothing outside CI.
void failSkipsUnderCi();

} // namespace au::test
