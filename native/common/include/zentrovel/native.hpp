// The shared mechanisms of the native modules.
#pragma once

#include "zentrovel/annotations.hpp"
#include "zentrovel/awaitable.hpp"
#include "zentrovel/buffer.hpp"
#include "zentrovel/classes.hpp"
#include "zentrovel/errors.hpp"
#include "zentrovel/fd.hpp"
#include "zentrovel/finally.hpp"
#include "zentrovel/imports.hpp"
#include "zentrovel/interned.hpp"
#include "zentrovel/module.hpp"
#include "zentrovel/function.hpp"
#include "zentrovel/handling.hpp"
#include "zentrovel/numbers.hpp"
#include "zentrovel/posix.hpp"
#include "zentrovel/pysem.hpp"
#include "zentrovel/records.hpp"
#include "zentrovel/refs.hpp"
#include "zentrovel/scope.hpp"
#include "zentrovel/sha256.hpp"
#include "zentrovel/text.hpp"
#include "zentrovel/unpack.hpp"

namespace zn {
// Release the GIL for blocking system calls, large hashes, compression,
// sleeps and joins; never touch a Python object while it is released.
using nogil = py::gil_scoped_release;
}  // namespace zn
