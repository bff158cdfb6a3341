#pragma once
// Texts for the log lines of a recovered panic.

#include <exception>
#include <string>

namespace qv {

// The panic value: what() of a standard exception, else a fixed text.
std::string PanicValue(std::exception_ptr e);

// The call stack of the calling thread, one frame per line. C++ unwinds before a handler runs, so
// at a recovery point this is the stack of the code that recovered.
std::string StackTraceText();

// The stack where the panic was raised, one frame per line: the one a qv::Panic kept, else (another
// exception) the calling thread's, as StackTraceText.
std::string PanicStackText(std::exception_ptr e);

}  // namespace qv
