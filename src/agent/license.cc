/*
 * Holds the usage terms as a single raw string literal and returns a view of it. Nothing is
 * allocated, and the view is valid for the whole run.
 */
#include "agent/license.h"

namespace qv::agent {

std::string_view LicenseText() {
  // The raw literal keeps the line breaks and indentation exactly as printed. Editing this text
  // changes the output verbatim.
  static constexpr std::string_view kText = R"(qv-es-query: usage terms

Copyright (c) Quorvane. All rights reserved.

This program is licensed to Quorvane customers for monitoring their own systems under the terms of
their subscription agreement with Quorvane. It may be installed and run on any host that the customer
monitors with the Quorvane service. It may not be modified, redistributed, sublicensed or reverse
engineered except as the agreement or applicable law allows. It is provided "as is", without warranty
of any kind, express or implied, including the warranties of merchantability, fitness for a particular
purpose and non-infringement; in no event shall Quorvane be liable for any claim, damages or other
liability arising from the use of the program.

Software included in this program

JSON for Modern C++ (nlohmann-json), MIT License
  Copyright (c) 2013-2022 Niels Lohmann

  Permission is hereby granted, free of charge, to any person obtaining a copy of this software and
  associated documentation files (the "Software"), to deal in the Software without restriction,
  including without limitation the rights to use, copy, modify, merge, publish, distribute,
  sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is
  furnished to do so, subject to the following conditions:

  The above copyright notice and this permission notice shall be included in all copies or
  substantial portions of the Software.

  THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT
  NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
  NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES
  OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN
  CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.

Libraries loaded from the operating system, each under its own license (see the copyright files of
the system's packages):
  libpcap        BSD 3-Clause License
  libcurl        curl License (MIT/X derivative)
  OpenSSL        Apache License 2.0
  zlib           zlib License
  liblzma        public domain (0BSD)
  RE2            BSD 3-Clause License
  GNU C++ library  GPL 3 with the GCC Runtime Library Exception)";
  return kText;
}

}  // namespace qv::agent
