#pragma once
// Precompiled header of the extension module (one per interpreter): Python's
// own header first, as it must come before any other, then the coroutine-
// heavy outside headers that the engine's interfaces bring in.
#include <Python.h>

#include "base/async/pch.hpp"
