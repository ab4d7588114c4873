#include "internal/system/netlink.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "internal/utils/files.h"
#include "internal/utils/host.h"

namespace kestrune::system {
namespace {

using Clock = std::chrono::steady_clock;

utils::Error netlinkError(std::string_view step, int errnum) {
  return utils::Error("netlink " + std::string(step) + ": " + utils::ErrnoText(errnum));
}

// One dump request: a header, the family message and, for links, the attribute that asks the
// kernel to leave out the statistics (most of a link message's size; older kernels ignore it).
struct LinkRequest {
  nlmsghdr Header;
  ifinfomsg Info;
  rtattr MaskAttribute;
  std::uint32_t Mask;
};

struct AddressRequest {
  nlmsghdr Header;
  ifaddrmsg Info;
};

template <typename Request>
utils::Status sendRequest(int fd, Request& request, std::uint16_t type, std::uint32_t sequence) {
  request.Header.nlmsg_len = sizeof request;
  request.Header.nlmsg_type = type;
  request.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.Header.nlmsg_seq = sequence;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  while (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    if (errno != EINTR) return netlinkError("send", errno);
  }
  return {};
}

enum class DumpState { More, Done, Interrupted };

// One receive buffer for every dump of a call, left uninitialised: only what the kernel
// writes is touched.
class ReceiveBuffer {
 public:
  char* Data() { return data_.get(); }
  std::size_t Size() const { return size_; }
  void Grow(std::size_t size) {
    if (size <= size_) return;
    data_ = std::make_unique_for_overwrite<char[]>(size);
    size_ = size;
  }

 private:
  // The kernel fills a dump answer up to 32 KiB unless one message needs more.
  std::size_t size_ = 32 * 1024;
  std::unique_ptr<char[]> data_ = std::make_unique_for_overwrite<char[]>(size_);
};

// Waits for the next answer of a dump and reads it whole into buffer: its size, or 0 when there
// was none to read this time (an interrupted wait, a message from another sender). received is
// what the dump has brought so far.
utils::Result<std::size_t> receiveAnswer(int fd, Clock::time_point deadline, const NetlinkLimits& limits,
                                         std::size_t received, ReceiveBuffer& buffer) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return utils::Error("netlink dump: no answer within " + std::to_string(limits.Time.count()) + "ms");
  pollfd ready{fd, POLLIN, 0};
  const int polled = ::poll(&ready, 1, static_cast<int>(left));
  if (polled < 0 && errno != EINTR) return netlinkError("poll", errno);
  if (polled <= 0) return std::size_t{0};  // the deadline check above ends the dump

  // The size of the next answer first, so a large one is read whole, never cut.
  const ssize_t pending = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (pending < 0 && (errno == EINTR || errno == EAGAIN)) return std::size_t{0};
  if (pending < 0) return netlinkError("receive", errno);
  if (received + static_cast<std::size_t>(pending) > limits.MaxBytes) {
    return utils::Error("netlink dump: larger than " + std::to_string(limits.MaxBytes) + " bytes");
  }
  buffer.Grow(static_cast<std::size_t>(pending));

  sockaddr_nl from{};
  iovec io{buffer.Data(), buffer.Size()};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return std::size_t{0};
  if (n < 0) return netlinkError("receive", errno);
  if ((message.msg_flags & MSG_TRUNC) != 0) return utils::Error("netlink dump: answer larger than the buffer");
  if (from.nl_pid != 0) return std::size_t{0};  // only the kernel answers a dump
  if (received + static_cast<std::size_t>(n) > limits.MaxBytes) {
    return utils::Error("netlink dump: larger than " + std::to_string(limits.MaxBytes) + " bytes");
  }
  return static_cast<std::size_t>(n);
}

// Hands each message of one answer of the requested type to visit: the dump's state once its end
// is among them, else nothing.
template <typename Visit>
std::optional<utils::Result<DumpState>> visitAnswer(const char* data, std::size_t size, std::uint32_t sequence,
                                                    std::uint16_t type, bool& interrupted, Visit& visit) {
  using Answer = utils::Result<DumpState>;
  // NLMSG_OK and NLMSG_NEXT, without their signed arithmetic.
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(data + at);
    if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > size - at) break;
    at += NLMSG_ALIGN(header->nlmsg_len);
    if (header->nlmsg_seq != sequence) continue;
    if ((header->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
    if (header->nlmsg_type == NLMSG_DONE) {
      // The kernel ends a dump it could not finish with DONE and a negative error code.
      int code = 0;
      if (header->nlmsg_len >= NLMSG_LENGTH(sizeof code)) std::memcpy(&code, NLMSG_DATA(header), sizeof code);
      if (code < 0) return Answer(netlinkError("dump", -code));
      return Answer(interrupted ? DumpState::Interrupted : DumpState::Done);
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Answer(utils::Error("netlink dump: short error"));
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      if (error->error == 0) continue;
      return Answer(netlinkError("dump", -error->error));
    }
    if (header->nlmsg_type == type) visit(*header);
  }
  return std::nullopt;
}

// Reads one dump's answers and hands each message of the requested type to visit. The dump
// must end before the deadline and within limits.MaxBytes.
template <typename Visit>
utils::Result<DumpState> receiveDump(int fd, std::uint32_t sequence, std::uint16_t type, const NetlinkLimits& limits,
                                     ReceiveBuffer& buffer, Visit visit) {
  const auto deadline = Clock::now() + limits.Time;
  std::size_t received = 0;
  bool interrupted = false;
  while (true) {
    auto answer = receiveAnswer(fd, deadline, limits, received, buffer);
    if (!answer.Ok()) return answer.Err();
    received += answer.Value();
    auto state = visitAnswer(buffer.Data(), answer.Value(), sequence, type, interrupted, visit);
    if (state) return std::move(*state);
  }
}

// Runs a dump again when the kernel reports that the set changed during it, a few times;
// a last inconsistent answer is still used, as getifaddrs would.
template <typename Request, typename Visit, typename Reset>
utils::Status dump(int fd, Request& request, std::uint16_t requestType, std::uint16_t answerType,
                   std::uint32_t& sequence, const NetlinkLimits& limits, ReceiveBuffer& buffer, Visit visit,
                   Reset reset) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    reset();
    ++sequence;
    if (auto sent = sendRequest(fd, request, requestType, sequence); !sent.Ok()) return sent;
    auto state = receiveDump(fd, sequence, answerType, limits, buffer, visit);
    if (!state.Ok()) return state.Err();
    if (state.Value() == DumpState::Done || attempt == kAttempts) return {};
  }
}

std::vector<std::uint8_t> attributeBytes(const rtattr* attribute) {
  const auto* bytes = static_cast<const std::uint8_t*>(RTA_DATA(attribute));
  return {bytes, bytes + RTA_PAYLOAD(attribute)};
}

struct Link {
  InterfaceInfo Info;
  std::vector<InterfaceAddress> V6;  // joined after the IPv4 ones
};

void readLink(const nlmsghdr& header, std::vector<Link>& links, std::unordered_map<int, std::size_t>& byIndex) {
  if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
  int length = static_cast<int>(IFLA_PAYLOAD(&header));
  std::string name;
  for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    if (attribute->rta_type != IFLA_IFNAME) continue;
    const auto* text = static_cast<const char*>(RTA_DATA(attribute));
    name.assign(text, ::strnlen(text, RTA_PAYLOAD(attribute)));
  }
  if (name.empty() || byIndex.count(info->ifi_index) > 0) return;
  byIndex.emplace(info->ifi_index, links.size());
  links.push_back(Link{InterfaceInfo(std::move(name), info->ifi_flags), {}});
}

// The address belongs to the link of its index, whatever its label ("eth0:1", "vip", any text).
void readAddress(const nlmsghdr& header, std::vector<Link>& links,
                 const std::unordered_map<int, std::size_t>& byIndex) {
  if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&header));
  if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
  const auto link = byIndex.find(static_cast<int>(info->ifa_index));
  if (link == byIndex.end()) return;
  const std::size_t size = info->ifa_family == AF_INET ? 4 : 16;
  std::vector<std::uint8_t> local;
  std::vector<std::uint8_t> address;
  int length = static_cast<int>(IFA_PAYLOAD(&header));
  for (const rtattr* attribute = IFA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    if (RTA_PAYLOAD(attribute) != size) continue;
    if (attribute->rta_type == IFA_LOCAL) local = attributeBytes(attribute);
    if (attribute->rta_type == IFA_ADDRESS) address = attributeBytes(attribute);
  }
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is this end, as getifaddrs has it.
  InterfaceAddress entry{local.empty() ? std::move(address) : std::move(local), info->ifa_prefixlen};
  if (entry.IP.empty()) return;
  Link& owner = links[link->second];
  if (info->ifa_family == AF_INET) {
    owner.Info.Addresses.push_back(std::move(entry));
  } else {
    owner.V6.push_back(std::move(entry));
  }
}

}  // namespace

utils::Result<std::vector<InterfaceInfo>> DumpInterfaces(const NetlinkLimits& limits) {
  const utils::FileDescriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (socket.Get() < 0) return netlinkError("socket", errno);

  std::vector<Link> links;
  std::unordered_map<int, std::size_t> byIndex;
  std::uint32_t sequence = 0;
  ReceiveBuffer buffer;

  LinkRequest linkRequest{};
  linkRequest.Info.ifi_family = AF_UNSPEC;
  linkRequest.MaskAttribute.rta_type = IFLA_EXT_MASK;
  linkRequest.MaskAttribute.rta_len = RTA_LENGTH(sizeof(std::uint32_t));
  linkRequest.Mask = RTEXT_FILTER_SKIP_STATS;
  const auto linksRead = dump(
      socket.Get(), linkRequest, RTM_GETLINK, RTM_NEWLINK, sequence, limits, buffer,
      [&](const nlmsghdr& header) { readLink(header, links, byIndex); },
      [&] {
        links.clear();
        byIndex.clear();
      });
  if (!linksRead.Ok()) return utils::Wrap("failed to list links", linksRead.Err());

  AddressRequest addressRequest{};
  addressRequest.Info.ifa_family = AF_UNSPEC;
  const auto addressesRead = dump(
      socket.Get(), addressRequest, RTM_GETADDR, RTM_NEWADDR, sequence, limits, buffer,
      [&](const nlmsghdr& header) { readAddress(header, links, byIndex); },
      [&] {
        for (auto& link : links) {
          link.Info.Addresses.clear();
          link.V6.clear();
        }
      });

  std::vector<InterfaceInfo> interfaces;
  interfaces.reserve(links.size());
  for (auto& link : links) {
    if (!addressesRead.Ok()) {
      link.Info.Addresses.clear();
      link.Info.AddressesListed = utils::Wrap("failed to list addresses", addressesRead.Err());
    } else {
      link.Info.Addresses.insert(link.Info.Addresses.end(), std::make_move_iterator(link.V6.begin()),
                                 std::make_move_iterator(link.V6.end()));
    }
    interfaces.push_back(std::move(link.Info));
  }
  return interfaces;
}

}  // namespace kestrune::system
