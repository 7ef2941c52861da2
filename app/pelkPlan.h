// The lines that "-plan" prints: what a planned run would do, per archive.
#pragma once

#include <string>
#include <vector>

#include "fs/pelkFSclass.h"

// Per archive with tasks (table archives by number, then the script's
// archives): "Plan for LABEL: ROUTE", then one line per task, then, for an
// archive built anew, one line per entry without data that it leaves out.
// fixDir names a directory whose table and header files the run would form
// anew besides the mounted one ("" for none). Last a line with the counts.
std::vector<std::string> PlanLines(const TPFS& fs, const std::string& fixDir);
