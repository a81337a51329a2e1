// SPDX-License-Identifier: GPL-3.0-or-later
// Network adapters of the machine for the system report: name, hardware address, IPv4 and IPv6
// addresses (getifaddrs) and gateways (the main routing table's default routes, read over
// netlink). A fact that cannot be read stays empty; nothing is made up.
#pragma once
#include <string>
#include <vector>

namespace korv {

struct NetAddress {
  std::string address;  // "192.0.2.7", "2001:db8::7" (no scope suffix)
  int prefixLength = -1;  // -1 when the netmask is unknown
};

struct NetAdapter {
  std::string name;
  unsigned index = 0;
  std::string mac;   // "%02X:%02X:%02X:%02X:%02X:%02X"; empty without a 6-byte hardware address
  bool up = false;
  bool loopback = false;
  std::vector<NetAddress> ipv4;
  std::vector<NetAddress> ipv6;
  std::vector<std::string> gateways;  // IPv4 then IPv6 default gateways through this adapter
};

// The adapters in interface-index order. 0, or a mapped errno when getifaddrs fails (gateways
// that cannot be read leave the lists empty).
int ListNetAdapters(std::vector<NetAdapter>& adapters);

// Default gateways of the main routing table by output interface index, read over netlink.
struct NetGateway {
  unsigned index = 0;
  std::string address;
};
int ReadDefaultGateways(int family, std::vector<NetGateway>& gateways);

}  // namespace korv
