#pragma once
// Secrets in kept request bodies: the value of any member whose key names a credential (password,
// secret, api_key, token, credential, authorization, access_key, private_key; any case, any nesting,
// with or without separators) is replaced by "?" before the body reaches an event's text.
//
// The body may be a JSON document, NDJSON lines or a head cut anywhere: the scan works on the bytes,
// and a secret value the cut left open is blanked to the end.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::es {

// Whether a member with this key (raw, as written in the body) holds a credential.
bool IsSecretKey(std::string_view key);

// Blanks the secret values in `text` from `from` on; the bytes before `from` are left alone. Allocates
// only when there is something to blank.
void RedactSecrets(std::string& text, std::size_t from);

}  // namespace qv::es
