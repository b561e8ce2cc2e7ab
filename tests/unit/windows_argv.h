#pragma once
#include <string>
#include <vector>

// How a Windows program's C run-time splits its command line into argv
// (program name first, by its own simpler rule), used to check that the
// launcher's command lines give the started programs the intended words.
std::vector<std::string> SplitWindowsCommandLine(const std::string& line);
