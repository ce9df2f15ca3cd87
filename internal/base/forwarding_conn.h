// Connection wrappers that pass every call on to the connection beneath, so
// a wrapper overrides only what it changes. Half-closing passes on too: a
// wrapper never hides that the connection beneath can end one direction.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/base/conn.h"

namespace quarrix::base {

// Interface is Conn or an interface derived from it.
template <class Interface>
class Forwarding : public Interface, public HalfCloser {
  static_assert(std::is_base_of_v<Conn, Interface>);

 public:
  Result<size_t> Read(MutableByteView buf) override { return below_->Read(buf); }
  Result<size_t> Write(ByteView buf) override { return below_->Write(buf); }
  Status Close() override { return below_->Close(); }
  Status CloseWrite() override { return base::CloseWrite(*below_); }
  Addr LocalAddr() const override { return below_->LocalAddr(); }
  Addr RemoteAddr() const override { return below_->RemoteAddr(); }
  Status SetReadDeadline(std::optional<MonoTime> t) override { return below_->SetReadDeadline(t); }
  Status SetWriteDeadline(std::optional<MonoTime> t) override {
    return below_->SetWriteDeadline(t);
  }

 protected:
  // Owns below.
  template <class C>
  explicit Forwarding(std::unique_ptr<C> below) : owned_(std::move(below)), below_(owned_.get()) {}
  // Shares below with whoever else holds it.
  template <class C>
  explicit Forwarding(std::shared_ptr<C> below)
      : shared_(std::move(below)), below_(shared_.get()) {}
  // Borrows below, which outlives this wrapper.
  explicit Forwarding(Conn& below) : below_(&below) {}

  Conn& Below() const { return *below_; }

 private:
  std::unique_ptr<Conn> owned_;
  std::shared_ptr<Conn> shared_;
  Conn* const below_;
};

class ForwardingConn : public Forwarding<Conn> {
 protected:
  using Forwarding::Forwarding;
};

}  // namespace quarrix::base
