// The message files: each holds exactly one message's canonical CBOR, at
// most 65,536 bytes. Files from the agent may arrive with any permission
// bits; files written here are private.
#pragma once

#include <concepts>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/pairing/types.h"

namespace quarrix::pairing {

template <class M>
concept Message = std::same_as<M, Request> || std::same_as<M, Response> ||
    std::same_as<M, Confirmation> || std::same_as<M, Receipt>;

// Strict decoding of one message; nothing may follow it.
template <Message M>
base::Result<M> DecodeMessage(base::ByteView data) {
  M m;
  TRY(codec::Unmarshal(data, m));
  return m;
}

// The file's bytes, read whole and bounded.
base::Result<base::Bytes> ReadMessageBytes(std::string_view path);
// Replaces path atomically with a 0600 file, creating its directory (0700).
base::Status WriteMessageBytes(std::string_view path, base::ByteView data);

template <Message M>
base::Result<M> ReadMessageFile(std::string_view path) {
  const base::Bytes data = TRY(ReadMessageBytes(path));
  return DecodeMessage<M>(data);
}

template <Message M>
base::Status WriteMessageFile(std::string_view path, const M& message) {
  const base::Bytes data = TRY(codec::Marshal(message));
  return WriteMessageBytes(path, data);
}

}  // namespace quarrix::pairing
