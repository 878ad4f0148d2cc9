/*
 * Runs a small bus server on a Unix socket, on a thread of its own, that answers Hello and Inhibit
 * with hand-marshalled messages. Serve takes one client at a time and hands it to Converse, which
 * collects bytes in a buffer, goes through the line-based handshake, then cuts off whole messages
 * with MessageLength and takes them apart with ParseCall. Replies are put together by Message from
 * ReplyFields and a body made by Writer. The server thread shares inhibitions_ and lock_read_fd_
 * with the callers under mutex_, and a byte in stop_pipe_ wakes it so that the destructor can join
 * it.
 */
#include "tests/fakes/sleep/fake_sleep_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace fakes {
namespace {

// Message types and header field codes of the bus protocol.
constexpr uint8_t kMethodCall = 1;
constexpr uint8_t kMethodReturn = 2;
constexpr uint8_t kError = 3;
constexpr uint8_t kPath = 1, kInterface = 2, kMember = 3, kErrorName = 4, kReplySerial = 5,
                  kDestination = 6, kSender = 7, kSignature = 8, kUnixFds = 9;
// Hello's reply hands out this one name, and ReplyFields addresses each reply to it; one name is
// enough because Serve finishes with a client before it accepts the next.
constexpr char kClientName[] = ":1.1";
constexpr char kManagerName[] = ":1.0";

// Rounds `at` up to a multiple of `n`: Align(13, 8) is 20 / 8 * 8 = 16, and Align(16, 8) stays 16.
size_t Align(size_t at, size_t n) { return (at + n - 1) / n * n; }

// Little-endian marshalling; alignment counts from the start of what it
// writes, which is where a message or its body starts.
class Writer {
 public:
  void Byte(uint8_t b) { bytes_ += static_cast<char>(b); }
  void Pad(size_t n) { bytes_.resize(Align(bytes_.size(), n), '\0'); }
  // Lowest byte first, whatever the host's own order: 0x01020304 goes out as 04 03 02 01.
  void U32(uint32_t v) {
    Pad(4);
    for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The length leaves out the closing NUL: ":1.1" takes 4 bytes of length, 4 of text and 1 NUL, 9
  // in all.
  void String(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    bytes_ += s;
    Byte(0);
  }
  // Its length is a single byte, so unlike String it needs no padding before it.
  void Signature(std::string_view s) {
    Byte(static_cast<uint8_t>(s.size()));
    bytes_ += s;
    Byte(0);
  }
  std::string& Bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// One header field: `number` holds the value for type 'u', `text` for the others.
struct Field {
  uint8_t code;
  char type;  // 's', 'o', 'g' or 'u'
  std::string text;
  uint32_t number = 0;
};

std::string Message(uint8_t type, uint32_t serial, const std::vector<Field>& fields,
                    const std::string& body) {
  Writer w;
  // 'l' declares the little-endian order that Writer uses; the type, no flags and protocol version
  // 1 follow.
  w.Byte('l');
  w.Byte(type);
  w.Byte(0);
  w.Byte(1);
  w.U32(static_cast<uint32_t>(body.size()));
  w.U32(serial);
  w.U32(0);  // length of the field array, set below
  const size_t start = w.Bytes().size();
  for (const Field& f : fields) {
    // Each field is a struct and starts on a multiple of 8. This padding counts in the array's
    // length, the padding after the last field does not.
    w.Pad(8);
    w.Byte(f.code);
    w.Signature(std::string(1, f.type));
    if (f.type == 'u') {
      w.U32(f.number);
    } else if (f.type == 'g') {
      w.Signature(f.text);
    } else {
      w.String(f.text);
    }
  }
  // Taken before the last padding: reply serial, destination and sender end at byte 53, so the
  // length is 37 while the body starts at 56.
  uint32_t length = static_cast<uint32_t>(w.Bytes().size() - start);
  // Offset 12 follows four single bytes, the body's size and the serial.
  std::memcpy(w.Bytes().data() + 12, &length, 4);
  w.Pad(8);
  w.Bytes() += body;
  return w.Bytes();
}

// Reads what a little-endian message holds; throws on anything out of
// bounds.
class Reader {
 public:
  // Keeps only a view: the bytes must outlive the reader and begin where a message or body begins,
  // since U32 aligns from there.
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  void Seek(size_t at) { at_ = at; }
  size_t At() const { return at_; }
  uint8_t Byte() {
    Need(1);
    return static_cast<uint8_t>(bytes_[at_++]);
  }
  uint32_t U32() {
    at_ = Align(at_, 4);
    Need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i);
    at_ += 4;
    return v;
  }
  std::string String() {
    uint32_t n = U32();
    Need(n + 1);
    std::string s(bytes_.substr(at_, n));
    at_ += n + 1;
    return s;
  }
  std::string Signature() {
    uint8_t n = Byte();
    Need(n + 1u);
    std::string s(bytes_.substr(at_, n));
    at_ += n + 1u;
    return s;
  }

 private:
  // The exception leaves Converse and is caught in Serve, which then closes the client.
  void Need(size_t n) const {
    if (at_ + n > bytes_.size()) throw std::runtime_error("short message");
  }
  std::string_view bytes_;
  size_t at_ = 0;
};

// The length of the first message in `buffer`, 0 while it is incomplete.
size_t MessageLength(std::string_view buffer) {
  // The fixed part of the header is 16 bytes and holds both lengths that the total needs.
  if (buffer.size() < 16) return 0;
  Reader r(buffer);
  r.Seek(4);
  uint32_t body = r.U32();
  r.Seek(12);
  uint32_t fields = r.U32();
  // Hello's reply has 47 bytes of fields and 9 of body: Align(63, 8) + 9 = 73.
  size_t total = Align(16 + fields, 8) + body;
  return buffer.size() >= total ? total : 0;
}

struct Call {
  uint8_t type = 0;
  uint32_t serial = 0;
  std::string interface, member;
  std::string body;
};

// Needs one whole message, as measured by MessageLength; interface and member stay empty if the
// header does not name them.
Call ParseCall(std::string_view message) {
  Reader r(message);
  Call call;
  r.Seek(1);
  call.type = r.Byte();
  r.Seek(4);
  uint32_t body_length = r.U32();
  call.serial = r.U32();
  uint32_t fields_length = r.U32();
  const size_t end = 16 + fields_length;
  while (r.At() < end) {
    r.Seek(Align(r.At(), 8));
    uint8_t code = r.Byte();
    std::string type = r.Signature();
    std::string text;
    if (type == "s" || type == "o") {
      text = r.String();
    } else if (type == "g") {
      text = r.Signature();
    } else if (type == "u") {
      // Read only to step past the value.
      r.U32();
    } else {
      // The size of an unknown type is not known either, so the fields after it could not be
      // found.
      throw std::runtime_error("unexpected header field type " + type);
    }
    if (code == kInterface) call.interface = text;
    if (code == kMember) call.member = text;
  }
  size_t body_start = Align(end, 8);
  call.body = std::string(message.substr(body_start, body_length));
  return call;
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has gone
// into a false result instead of a SIGPIPE that would end the test process.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends `bytes` with `passed` attached as the message's one descriptor.
bool SendWithDescriptor(int fd, const std::string& bytes, int passed) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN is the header and the descriptor without trailing padding; the buffer above is sized
  // with CMSG_SPACE, which includes it.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// An empty signature means a reply without a body, and the field is then left out.
std::vector<Field> ReplyFields(uint32_t reply_to, std::string signature) {
  std::vector<Field> fields = {{kReplySerial, 'u', "", reply_to},
                               {kDestination, 's', kClientName},
                               {kSender, 's', kManagerName}};
  if (!signature.empty()) fields.push_back({kSignature, 'g', std::move(signature)});
  return fields;
}

}  // namespace

FakeSleepManager::FakeSleepManager(Answer answer) : answer_(answer) {
  socket_path_ = dir_.File("system_bus_socket");
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake sleep manager: cannot listen on " + socket_path_);
  }
  // Started last, because Serve polls both descriptors; the socket already listens, so a client
  // can connect as soon as the constructor returns.
  thread_ = std::thread([this] { Serve(); });
}

// Nobody reads the byte out of the pipe, so it ends the poll in Converse and then also the one in
// Serve. The descriptors are closed only after the join because the thread uses them until then.
FakeSleepManager::~FakeSleepManager() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1], lock_read_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string FakeSleepManager::Address() const { return "unix:path=" + socket_path_; }

std::vector<FakeSleepManager::Inhibition> FakeSleepManager::WaitForInhibitions(
    size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // On a timeout the caller gets the shorter list, so it has to check the size.
  changed_.wait_for(lock, timeout, [&] { return inhibitions_.size() >= count; });
  return inhibitions_;
}

bool FakeSleepManager::LockHeld() {
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = lock_read_fd_;
  }
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // The read end reports a hang-up once the last copy of the write end is closed; a poll that
  // finds nothing to report means that someone still holds one.
  return ::poll(&p, 1, 0) == 0;
}

// With no lock granted yet there is nothing to wait for, so the answer is true. The mutex is
// released before the wait, which leaves the server thread free to take further calls.
bool FakeSleepManager::WaitForRelease(std::chrono::milliseconds timeout) {
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = lock_read_fd_;
  }
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & POLLHUP) != 0;
}

void FakeSleepManager::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listening socket, so a waiting client cannot delay the end.
    if (fds[1].revents != 0) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    try {
      Converse(client);
    } catch (const std::exception&) {
      // A malformed message ends the conversation.
    }
    ::close(client);
  }
}

void FakeSleepManager::Converse(int fd) {
  std::string buffer;
  bool authenticated = false;
  bool greeted = false;  // the client's leading NUL byte
  uint32_t serial = 0;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<size_t>(n));

    // The line-based handshake: EXTERNAL authentication, descriptor passing.
    if (!greeted && !buffer.empty()) {
      // Looked at once only, on the first bytes received; later NUL bytes belong to messages.
      if (buffer.front() == '\0') buffer.erase(0, 1);
      greeted = true;
    }
    // Stops at BEGIN: bytes that came in the same read after it are already binary messages and
    // stay in the buffer for the loop below.
    for (size_t eol; !authenticated && (eol = buffer.find("\r\n")) != std::string::npos;) {
      std::string line = buffer.substr(0, eol);
      buffer.erase(0, eol + 2);
      if (line == "BEGIN") {
        authenticated = true;
      } else if (line == "AUTH EXTERNAL") {
        // A bare request is asked for its data first; the client's DATA line then gets the OK.
        WriteAll(fd, "DATA\r\n");
      } else if (line.starts_with("AUTH EXTERNAL ") || line.starts_with("DATA")) {
        WriteAll(fd, "OK 0123456789abcdef0123456789abcdef\r\n");
      } else if (line == "NEGOTIATE_UNIX_FD") {
        WriteAll(fd, "AGREE_UNIX_FD\r\n");
      } else {
        WriteAll(fd, "REJECTED EXTERNAL\r\n");
      }
    }
    if (!authenticated) continue;

    while (size_t length = MessageLength(buffer)) {
      Call call = ParseCall(std::string_view(buffer).substr(0, length));
      buffer.erase(0, length);
      if (call.type != kMethodCall) continue;
      if (call.member == "Hello") {
        Writer body;
        body.String(kClientName);
        WriteAll(fd, Message(kMethodReturn, ++serial, ReplyFields(call.serial, "s"), body.Bytes()));
        continue;
      }
      if (call.interface != "org.freedesktop.login1.Manager" || call.member != "Inhibit") {
        // Other methods get an empty success, so that a client does not wait for an answer.
        WriteAll(fd, Message(kMethodReturn, ++serial, ReplyFields(call.serial, ""), ""));
        continue;
      }
      Reader args(call.body);
      Inhibition asked;
      asked.what = args.String();
      asked.who = args.String();
      asked.why = args.String();
      asked.mode = args.String();
      {
        // Recorded before the answer is chosen, so refused requests show up in WaitForInhibitions
        // too.
        std::lock_guard lock(mutex_);
        inhibitions_.push_back(asked);
      }
      changed_.notify_all();

      if (answer_ == Answer::kRefuse) {
        std::vector<Field> fields = ReplyFields(call.serial, "s");
        fields.push_back({kErrorName, 's', kRefusal});
        Writer body;
        body.String("Permission denied");
        WriteAll(fd, Message(kError, ++serial, fields, body.Bytes()));
        continue;
      }
      int lock_pipe[2];
      if (::pipe2(lock_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      {
        std::lock_guard lock(mutex_);
        // A new grant replaces the earlier one: LockHeld and WaitForRelease speak of the latest
        // lock only.
        if (lock_read_fd_ >= 0) ::close(lock_read_fd_);
        lock_read_fd_ = lock_pipe[0];
      }
      std::vector<Field> fields = ReplyFields(call.serial, "h");
      fields.push_back({kUnixFds, 'u', "", 1});
      Writer body;
      // The body carries an index into the descriptors sent along, not the descriptor's number.
      body.U32(0);  // the first (only) descriptor of the message
      // This process closes its own copy of the write end right after sending; while it stayed
      // open here, the pipe could not hang up and the lock would look held for good.
      SendWithDescriptor(fd, Message(kMethodReturn, ++serial, fields, body.Bytes()), lock_pipe[1]);
      ::close(lock_pipe[1]);
    }
  }
}

}  // namespace fakes
