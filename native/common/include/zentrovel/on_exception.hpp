// `on_exception` now stands in finally.hpp with the other try/except forms;
// this name stays for the files that still include it.
#pragma once

#include "zentrovel/finally.hpp"
