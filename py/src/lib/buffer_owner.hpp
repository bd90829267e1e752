// BufferOwner: the base object of every array returned over native memory. It
// holds the buffer's context and release function and calls it when the array
// (its only referrer) goes away.
#pragma once

#include "lib/python.hpp"

namespace tallyframe::py {

// A new owner of `context`. On failure `context` is not released (the caller does).
Ref new_buffer_owner(void* context, void (*release)(void*));

}  // namespace tallyframe::py
