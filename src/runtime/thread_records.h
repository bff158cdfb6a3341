#pragma once
// The two thread profiles: where threads were created, and the stacks of all threads (tasks) now.

#include <chrono>

#include "runtime/profile_proto.h"

namespace qv::runtime::prof {

// The stacks that created threads, values "threadcreate"/"count". Needs the thread-creation hook
// (runtime_hooks); without it the profile says so in a comment and has no samples.
void WriteThreadCreateProfile(ProfileBuilder& builder);

// The stack of every thread of the process, each labelled "task" with the thread's name, values
// "tasks"/"count". Every other thread is interrupted by a signal (SIGURG, which nothing else here
// uses; interrupted system calls restart) and records its own stack; a thread that does not answer
// within `wait` (it blocks the signal, or the sanitizer runtime holds the signal back) appears with
// the single frame "[stack unavailable]". One request at a time; any thread may call it.
void WriteTaskStacksProfile(ProfileBuilder& builder, std::chrono::milliseconds wait);

// The hook's entry points: a thread is being created by the calling thread.
void MarkThreadCreationHooked();
void RecordThreadCreation();

}  // namespace qv::runtime::prof
