// Whether the machine's name lookups reach systemd-resolved, told from its
// files alone: the helper hands the tunnel's DNS to resolved only then, and
// the client shows which way the DNS went by the same rule, so it lives here
// once. Whether resolved also runs is a question for the system bus, which
// each program asks in its own way.
#pragma once

#include <string_view>

namespace corvex::protocol {

inline constexpr char kResolvConfPath[] = "/etc/resolv.conf";
inline constexpr char kNsswitchPath[] = "/etc/nsswitch.conf";
inline constexpr char kResolvedStub[] = "127.0.0.53";
// The bus name systemd-resolved owns on the system bus while it runs.
inline constexpr char kResolvedBusName[] = "org.freedesktop.resolve1";

// Whether resolv.conf's text names resolved's stub and no other server (at
// least one "nameserver" line, every one of them 127.0.0.53).
bool resolv_conf_names_only_stub(std::string_view text);
// Whether the "hosts" line of nsswitch.conf's text asks the `resolve`
// service (libnss-resolve, which talks to resolved directly).
bool nsswitch_hosts_use_resolve(std::string_view text);
// Either of the two, read from the machine's files (a file that cannot be
// read says no): name lookups of the machine reach resolved.
bool lookups_go_through_resolved();

}  // namespace corvex::protocol
