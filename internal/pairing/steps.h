// The steps behind NewRequest, Confirm and Complete, shared by the
// package's sources and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/identity/types.h"
#include "internal/pairing/types.h"
#include "internal/state/types.h"

namespace quarrix::pairing {

// Checks the request for the agent that answered it; returns the canonical
// CBOR of the whole request, whose SHA-256 is the request digest.
base::Result<base::Bytes> verifyRequest(base::WallTime now, const Request& request,
                                        const identity::Bundle& agent);

// Checks the response against the request digest. The agent bundle is
// validated at the current wall-clock time, whatever time the step was given.
base::Status verifyResponse(const Response& response, base::ByteView request_digest);

// The signed messages of request and response: their canonical CBOR
// without the proof (keys 1 to 7, keys 1 to 6).
base::Result<base::Bytes> encodeRequestUnsigned(const Request& request);
base::Result<base::Bytes> encodeResponseUnsigned(const Response& response);

// The record stored after a step. A zero time means now.
base::Result<state::PairingRecord> recordFor(std::string_view pairing_id, std::string_view status,
                                             base::WallTime at, const identity::Bundle& agent,
                                             const state::Permission& granted);

// Diagnostic forced on; lists sorted in byte order without repeats.
state::Permission normalizePermissions(const state::Permission& granted);
std::vector<std::string> sortedUnique(const std::vector<std::string>& list);

// SHA-256 of "Quarrix pairing transcript v1\0" followed by each part as its
// 64-bit big-endian length and its bytes.
identity::Digest transcript(const std::vector<base::ByteView>& parts);

// A digest field of the right size, compared in constant time.
bool sameDigest(base::ByteView got, base::ByteView want);

// n random bytes as 2n lowercase hexadecimal digits.
base::Result<std::string> randomHex(size_t n);

}  // namespace quarrix::pairing
