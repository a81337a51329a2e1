// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/netadapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/errors.h"

namespace korv {

namespace {

// Collects the machine's network interfaces and joins them with the default routes.
// ListNetAdapters folds the getifaddrs entries into one NetAdapter per interface name, then runs
// ReadDefaultGateways once per address family and attaches a gateway where the route's output
// interface index equals the adapter's. A getifaddrs failure ends the call with an error code,
// while a failed route query only leaves that family's gateways out. No state is kept between
// calls.
int PrefixOf(const struct sockaddr* mask, int family) {
  if (!mask || mask->sa_family != family) return -1;
  const uint8_t* p;
  size_t n;
  if (family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

std::string AddressText(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(family, addr, buf, sizeof buf)) return std::string();
  return buf;
}

// getifaddrs reports an interface once per address, so entries sharing a name must land in the
// same element. The returned reference points into the vector and is valid only until the next
// append.
NetAdapter& AdapterNamed(std::vector<NetAdapter>& list, const char* name) {
  for (NetAdapter& a : list)
    if (a.name == name) return a;
  NetAdapter a;
  a.name = name;
  // if_nametoindex returns 0 when it fails; 0 is treated as "index unknown" from here on.
  a.index = if_nametoindex(name);
  list.push_back(std::move(a));
  return list.back();
}

}  // namespace

int ReadDefaultGateways(int family, std::vector<NetGateway>& gateways) {
  gateways.clear();
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return LastErrorCode();
  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = static_cast<unsigned char>(family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int r = LastErrorCode();
    ::close(fd);
    return r;
  }
  std::vector<char> buf(64 * 1024);
  int result = 0;
  // A dump can span several datagrams, and each can hold several messages, so reading goes on
  // until NLMSG_DONE, an error or an empty read. Routes gathered before an error stay in the list,
  // so callers must check the result.
  for (bool done = false; !done;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = LastErrorCode();
      break;
    }
    if (n == 0) break;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(len)); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        result = ErrnoToCode(EIO);
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
      // A destination length of 0 marks a default route; longer prefixes are routes to particular
      // networks.
      if (r->rtm_family != family || r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) continue;
      // rtm_table has only 8 bits; when the kernel sends an RTA_TABLE attribute, its 32-bit table
      // id replaces this value below.
      uint32_t table = r->rtm_table;
      std::string gateway;
      unsigned oif = 0;
      int attrLen = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(r); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        size_t payload = RTA_PAYLOAD(a);
        if (a->rta_type == RTA_TABLE && payload >= 4) std::memcpy(&table, RTA_DATA(a), 4);
        if (a->rta_type == RTA_OIF && payload >= 4) std::memcpy(&oif, RTA_DATA(a), 4);
        if (a->rta_type == RTA_GATEWAY && payload >= (family == AF_INET ? 4u : 16u))
          gateway = AddressText(family, RTA_DATA(a));
      }
      // The table is tested only after the attribute loop because RTA_TABLE may change it. Default
      // routes without a gateway address, such as those on point-to-point links, are dropped here.
      if (table != RT_TABLE_MAIN || gateway.empty()) continue;
      gateways.push_back({oif, gateway});
    }
  }
  ::close(fd);
  return result;
}

int ListNetAdapters(std::vector<NetAdapter>& adapters) {
  adapters.clear();
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return LastErrorCode();
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    NetAdapter& a = AdapterNamed(adapters, i->ifa_name);
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    // An interface can be listed without an address; its name and flags have been recorded by now.
    if (!i->ifa_addr) continue;
    int family = i->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      if (ll->sll_halen == 6) {
        char buf[18];
        std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", ll->sll_addr[0], ll->sll_addr[1],
                      ll->sll_addr[2], ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
        a.mac = buf;
      }
      // The link-layer entry carries the interface index too, which fills in for a failed name
      // lookup.
      if (a.index == 0) a.index = static_cast<unsigned>(ll->sll_ifindex);
    } else if (family == AF_INET) {
      a.ipv4.push_back({AddressText(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr),
                        PrefixOf(i->ifa_netmask, AF_INET)});
    } else if (family == AF_INET6) {
      a.ipv6.push_back({AddressText(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr),
                        PrefixOf(i->ifa_netmask, AF_INET6)});
    }
  }
  ::freeifaddrs(list);
  // IPv4 goes first, which gives each adapter's gateway list its documented order.
  for (int family : {AF_INET, AF_INET6}) {
    std::vector<NetGateway> gws;
    if (ReadDefaultGateways(family, gws) != 0) continue;
    // A route without an output interface keeps index 0, and adapters with index 0 are skipped, so
    // two unknowns never match each other.
    for (const NetGateway& g : gws)
      for (NetAdapter& a : adapters)
        if (a.index != 0 && a.index == g.index) a.gateways.push_back(g.address);
  }
  // Being stable, the sort keeps adapters with equal indexes, such as several unknown zeros, in
  // getifaddrs order.
  std::stable_sort(adapters.begin(), adapters.end(), [](const NetAdapter& x, const NetAdapter& y) { return x.index < y.index; });
  return 0;
}

}  // namespace korv
