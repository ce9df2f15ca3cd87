// Freed memory must never hold secret bytes. This binary replaces the global
// operator delete to look into every block it frees while a case watches.
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "internal/base/files.h"
#include "internal/base/secret.h"

// Library paths the replacements below do not cover (nothrow and aligned new)
// still allocate through the sanitizer and are freed here.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }


namespace {

constexpr char kMarker[] = "q7-secret-marker-9f";
constexpr size_t kMarkerLen = sizeof kMarker - 1;
std::atomic<bool> g_watch{false};
std::atomic<int> g_found{0};

void Inspect(void* p) {
  if (p == nullptr || !g_watch.load(std::memory_order_relaxed)) return;
  const size_t n = malloc_usable_size(p);
  if (n >= kMarkerLen && memmem(p, n, kMarker, kMarkerLen) != nullptr) g_found++;
}

}  // namespace

// new is replaced too, so every block the replaced delete frees came from malloc.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }

void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Inspect(p);
  std::free(p);
}

namespace quarrix::base {
namespace {

// Counts the freed blocks that still hold the marker while alive.
class Watch {
 public:
  Watch() {
    g_found = 0;
    g_watch = true;
  }
  ~Watch() { g_watch = false; }
  int Found() const { return g_found.load(); }
};

TEST(SecretBytesWipe, EveryReleaseWipes) {
  const ByteView marker(reinterpret_cast<const uint8_t*>(kMarker), kMarkerLen);
  Watch watch;
  { SecretBytes s(marker); }
  {
    SecretBytes s(marker);
    s.Resize(4096);  // growth moves to new storage
    s.Resize(2);
  }
  {
    SecretBytes a(marker);
    SecretBytes b(marker);
    a = std::move(b);  // a's old storage goes
    SecretBytes c(std::move(a));
  }
  {
    SecretBytes s(marker);
    s.Wipe();
    EXPECT_TRUE(s.empty());
  }
  EXPECT_EQ(watch.Found(), 0);

  { Bytes plain(marker.begin(), marker.end()); }
  EXPECT_EQ(watch.Found(), 1) << "the watch sees an unwiped buffer";
}

// A read that fails part way (a connection reset after some bytes) leaves
// what it had read nowhere in freed memory.
TEST(SecretBytesWipe, ReadFailurePartWay) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  UniqueFd owned_listener(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  UniqueFd server(::accept(listener, nullptr, nullptr));
  ASSERT_TRUE(server.Valid());
  ASSERT_EQ(::write(server.Get(), kMarker, kMarkerLen), static_cast<ssize_t>(kMarkerLen));
  // Linger zero: closing resets the connection, after the bytes above.
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(server.Get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  server = UniqueFd();

  OpenedFile f;
  f.fd = std::move(client);
  f.path = "socket";
  f.size = 64;
  Watch watch;
  auto got = ReadOpened(f, 1024);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrStepRead)) << got.error().Message();
  EXPECT_EQ(watch.Found(), 0);
}

}  // namespace
}  // namespace quarrix::base
