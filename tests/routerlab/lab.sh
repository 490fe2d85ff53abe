#!/usr/bin/env bash
# A home router in network namespaces, for the port-mapping tests and the
# benchmark. One lab is four namespaces named PREFIX-lan, -lan2, -rtr, -wan:
#
#   PREFIX-lan   this desktop: 192.168.77.2/24, fd77:77::2/64 (ULA) and
#                2001:db8:77::2/64 (global, routed); default routes via the
#                router. Its output chain counts UDP to 5351 and 1900.
#   PREFIX-lan2  a second LAN host, 192.168.77.3/24, on the same bridge.
#   PREFIX-rtr   the router: bridge br-lan 192.168.77.1/24, fd77:77::1/64,
#                2001:db8:77::1/64; rtr-wan 11.0.113.1/24, 2001:db8:113::1/64;
#                nftables IPv4 masquerade, IPv6 routed with inbound new
#                connections dropped unless a pinhole lets them in;
#                miniupnpd-nftables (UPnP IGD, NAT-PMP, PCP) as configured.
#   PREFIX-wan   the outside: 11.0.113.50/24, 2001:db8:113::50/64, with a
#                route to the LAN's global prefix and none to 192.168.77.0/24.
#
# The outside is 11.0.113.0/24 because miniupnpd refuses to forward from a
# special-purpose address (203.0.113.0/24 included); the prefix exists only
# inside these namespaces, which have no link to the machine's network.
# Every veth pair is made inside the namespaces, so the machine's own
# namespace gains nothing but the namespace names.
#
# usage: lab.sh up PREFIX            make the lab and start the router
#        lab.sh down PREFIX          end everything in it and remove it
#        lab.sh down-all RUNPREFIX   remove every lab whose name starts so
#        lab.sh router-stop PREFIX   stop miniupnpd, its rules and leases gone
#        lab.sh router-start PREFIX  start miniupnpd again
#        lab.sh mappings PREFIX      one line per mapping or pinhole the
#                                    router holds (from its nftables chains)
#        lab.sh counts PREFIX        "pcp=N ssdp=M": UDP packets the desktop
#                                    sent to port 5351 and to port 1900
#        lab.sh move-desktop-ORDER PREFIX   a new DHCP lease: the desktop's
#                                    192.168.77.2 becomes .9 and the default
#                                    route follows; ORDER add-first (the new
#                                    address, the route, then, a second
#                                    later, the old one goes), remove-first
#                                    (the old one goes,
#                                    with its route, then the new one and
#                                    the route come) or gap (so, 2 s apart)
#        lab.sh renumber-wan PREFIX  the router's WAN 11.0.113.1 becomes .2
#
# Router knobs for up, from the environment:
#   LAB_ROUTER=miniupnpd|none   none: the router forwards but offers no
#                               port mapping at all (default miniupnpd)
#   LAB_UPNP=yes|no             UPnP IGD (default yes)
#   LAB_PMP=yes|no              NAT-PMP and PCP, one switch in miniupnpd
#                               (default yes); no also rejects UDP 5351,
#                               since miniupnpd still answers PCP over IPv6
#   LAB_MIN_LIFETIME, LAB_MAX_LIFETIME   the lifetimes miniupnpd grants to
#                               PCP and NAT-PMP (default 120 and 86400)
#   LAB_EPOCH=uptime|restart    miniupnpd's epoch: the machine's uptime
#                               (default), or since the daemon started, so
#                               that a reboot (router-stop, router-start)
#                               shows in every answer's epoch
#   LAB_ANNOUNCE=yes|no         no: the router's announcements to UDP 5350
#                               are dropped on their way out, as if lost
#   LAB_PCP_TO=PORT             PCP (version 2) requests to the router go to
#                               PORT instead, where a responder of the
#                               test's own answers; NAT-PMP still reaches
#                               miniupnpd
# Needs root in the namespaces (real, or of a user namespace) and
# miniupnpd-nftables, nftables, iproute2.
set -uo pipefail

MINIUPNPD=${MINIUPNPD:-/usr/sbin/miniupnpd}

die() { echo "lab: $*" >&2; exit 1; }
usage() {
  echo "usage: lab.sh up|down|down-all|router-stop|router-start|mappings|counts|move-desktop-ORDER|renumber-wan PREFIX" >&2
  exit 2
}

[ $# -eq 2 ] || usage
command=$1
prefix=$2
[[ $prefix =~ ^[A-Za-z0-9_-]{1,40}$ ]] || die "namespace prefix '$prefix': letters, digits, - and _ only"
LAN=$prefix-lan LAN2=$prefix-lan2 RTR=$prefix-rtr WAN=$prefix-wan
STATE=${LAB_STATE_ROOT:-/tmp}/$prefix.state

ns_exists() { ip netns list 2>/dev/null | awk '{ print $1 }' | grep -qx -- "$1"; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

write_router_config() {
  local lifetime_min=${LAB_MIN_LIFETIME:-120} lifetime_max=${LAB_MAX_LIFETIME:-86400}
  cat >"$STATE/miniupnpd.conf" <<EOF
ext_ifname=rtr-wan
ext_ifname6=rtr-wan
listening_ip=br-lan
http_port=5000
enable_upnp=${LAB_UPNP:-yes}
enable_natpmp=${LAB_PMP:-yes}
secure_mode=yes
system_uptime=$([ "${LAB_EPOCH:-uptime}" = restart ] && echo no || echo yes)
notify_interval=60
clean_ruleset_interval=600
min_lifetime=$lifetime_min
max_lifetime=$lifetime_max
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
lease_file=$STATE/upnp.leases
uuid=3a1f7c52-6d0e-4b8a-9c21-771130001130
friendly_name=lab router
model_name=lab
serial=113
allow 113 192.168.77.0/24 113
allow 1024-65535 192.168.77.0/24 113
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
}

# The router's rules. miniupnpd's nftables backend wants its chains to exist.
router_rules() {
  local redirect="" block="" untracked=""
  if [ -n "${LAB_PCP_TO:-}" ]; then
    # The first payload byte is the version: 2 is PCP, 0 is NAT-PMP.
    redirect="udp dport 5351 @th,64,8 2 redirect to :${LAB_PCP_TO}"
    # NAT-PMP stays out of connection tracking, so that a client which
    # sends both from one socket does not find its NAT-PMP requests sent
    # after its PCP ones down the same redirected flow.
    untracked='  chain raw_prerouting {
    type filter hook prerouting priority raw; policy accept;
    udp dport 5351 @th,64,8 0 notrack
  }
  chain raw_output {
    type filter hook output priority raw; policy accept;
    udp sport 5351 notrack
  }'
  fi
  [ "${LAB_PMP:-yes}" = no ] && block='udp dport 5351 reject'
  local mute=""
  [ "${LAB_ANNOUNCE:-yes}" = no ] && mute='udp dport 5350 drop'
  cat <<EOF
flush ruleset
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "br-lan" oifname "rtr-wan" accept
    jump miniupnpd
    iifname "rtr-wan" meta nfproto ipv6 ct state new drop
  }
  chain input {
    type filter hook input priority 0; policy accept;
    $block
  }
  chain output {
    type filter hook output priority 0; policy accept;
    $mute
  }
  chain miniupnpd { }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    $redirect
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "rtr-wan" meta nfproto ipv4 masquerade
  }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
$untracked
}
EOF
}

# Counted where the desktop sends, so that a packet counts whatever becomes
# of it (SSDP is multicast; a router without the service drops it).
desktop_rules() {
  cat <<'EOF'
table inet lab {
  chain output {
    type filter hook output priority 0; policy accept;
    udp dport 5351 counter comment "to-5351"
    udp dport 1900 counter comment "to-1900"
  }
}
EOF
}

# The pid miniupnpd wrote (-P), or the one we started while it has not
# written it yet; empty when neither names a live process.
router_pid() {
  local pid
  for file in "$STATE/miniupnpd.pidfile" "$STATE/miniupnpd.pid"; do
    [ -s "$file" ] || continue
    pid=$(tr -dc 0-9 <"$file")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      echo "$pid"
      return 0
    fi
  done
  return 0
}

router_start() {
  [ "${LAB_ROUTER:-miniupnpd}" = none ] && return 0
  [ -x "$MINIUPNPD" ] || die "$MINIUPNPD is missing (apt-get install miniupnpd-nftables)"
  [ -z "$(router_pid)" ] || die "miniupnpd is still running (pid $(router_pid)): router-stop first"
  write_router_config
  # exec all the way, so that the pid started is miniupnpd's own, not a
  # shell's around it (setsid does not fork: a background job of a script
  # leads no process group).
  (exec ip netns exec "$RTR" setsid "$MINIUPNPD" -d -f "$STATE/miniupnpd.conf" -P "$STATE/miniupnpd.pidfile") \
    </dev/null >>"$STATE/miniupnpd.log" 2>&1 &
  echo $! >"$STATE/miniupnpd.pid"
  local pid
  pid=$(cat "$STATE/miniupnpd.pid")
  for _ in $(seq 100); do
    if { [ "${LAB_UPNP:-yes}" = no ] || in_ns "$RTR" ss -Hlnt 'sport = :5000' | grep -q .; } &&
       { [ "${LAB_PMP:-yes}" = no ] || in_ns "$RTR" ss -Hlnu 'sport = :5351' | grep -q .; }; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || { cat "$STATE/miniupnpd.log" >&2; die "miniupnpd exited"; }
    sleep 0.05
  done
  die "miniupnpd did not listen within 5 s"
}

# Stops miniupnpd as a reboot would: the daemon itself is ended (by the pid
# it wrote), then its rules and its lease file are gone.
router_stop() {
  local pid
  for _ in 1 2; do
    pid=$(router_pid)
    [ -n "$pid" ] || break
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  done
  [ -z "$(router_pid)" ] || die "miniupnpd (pid $(router_pid)) did not end"
  rm -f "$STATE/miniupnpd.pid" "$STATE/miniupnpd.pidfile" "$STATE/upnp.leases"
  for chain in miniupnpd prerouting_miniupnpd postrouting_miniupnpd; do
    in_ns "$RTR" nft flush chain inet filter "$chain" 2>/dev/null
  done
  return 0
}

up() {
  local ns
  for ns in "$LAN" "$LAN2" "$RTR" "$WAN"; do
    ns_exists "$ns" && die "namespace $ns exists already"
  done
  command -v nft >/dev/null || die "nft is missing (apt-get install nftables)"
  mkdir -p "$STATE" || die "cannot make $STATE"
  for ns in "$LAN" "$LAN2" "$RTR" "$WAN"; do
    ip netns add "$ns" || die "cannot add namespace $ns"
    in_ns "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
    ip -n "$ns" link set lo up
  done
  ip -n "$RTR" link add br-lan type bridge
  ip -n "$LAN" link add lan0 type veth peer name rtr-lan1 netns "$RTR" || die "veth lan"
  ip -n "$LAN2" link add lan0 type veth peer name rtr-lan2 netns "$RTR" || die "veth lan2"
  ip -n "$WAN" link add wan0 type veth peer name rtr-wan netns "$RTR" || die "veth wan"
  for port in rtr-lan1 rtr-lan2; do
    ip -n "$RTR" link set "$port" master br-lan
    ip -n "$RTR" link set "$port" up
  done

  ip -n "$LAN" addr add 192.168.77.2/24 dev lan0
  ip -n "$LAN" addr add fd77:77::2/64 dev lan0 nodad
  ip -n "$LAN" addr add 2001:db8:77::2/64 dev lan0 nodad
  ip -n "$LAN2" addr add 192.168.77.3/24 dev lan0
  for ns in "$LAN" "$LAN2"; do
    ip -n "$ns" link set lan0 up
    ip -n "$ns" route add default via 192.168.77.1
  done
  ip -n "$LAN" -6 route add default via fd77:77::1

  ip -n "$RTR" addr add 192.168.77.1/24 dev br-lan
  ip -n "$RTR" addr add fd77:77::1/64 dev br-lan nodad
  ip -n "$RTR" addr add 2001:db8:77::1/64 dev br-lan nodad
  ip -n "$RTR" addr add 11.0.113.1/24 dev rtr-wan
  ip -n "$RTR" addr add 2001:db8:113::1/64 dev rtr-wan nodad
  ip -n "$RTR" link set br-lan up
  ip -n "$RTR" link set rtr-wan up
  ip -n "$RTR" route add default via 11.0.113.50
  ip -n "$RTR" -6 route add default via 2001:db8:113::50
  in_ns "$RTR" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

  ip -n "$WAN" addr add 11.0.113.50/24 dev wan0
  ip -n "$WAN" addr add 2001:db8:113::50/64 dev wan0 nodad
  ip -n "$WAN" link set wan0 up
  ip -n "$WAN" -6 route add 2001:db8:77::/64 via 2001:db8:113::1

  router_rules | in_ns "$RTR" nft -f - || die "the router's nftables rules failed"
  desktop_rules | in_ns "$LAN" nft -f - || die "the desktop's counters failed"
  # The bridge forwards only once its ports have left the listening state.
  ip -n "$RTR" link set br-lan type bridge stp_state 0 forward_delay 0
  router_start
}

end_processes_in() {
  local pids
  pids=$(ip netns pids "$1" 2>/dev/null)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null
  for _ in $(seq 20); do
    [ -n "$(ip netns pids "$1" 2>/dev/null)" ] || return 0
    sleep 0.05
  done
  pids=$(ip netns pids "$1" 2>/dev/null)
  # shellcheck disable=SC2086
  [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
  return 0
}

down() {
  local ns
  router_stop
  # Whatever still runs inside the lab's own namespaces was started in it.
  for ns in "$LAN" "$LAN2" "$RTR" "$WAN"; do
    ns_exists "$ns" || continue
    end_processes_in "$ns"
    ip netns del "$ns"
  done
  rm -rf "$STATE"
}

down_all() {
  local lab
  for lab in $(ip netns list 2>/dev/null | awk '{ print $1 }' | sed -n "s/^\($prefix.*\)-rtr$/\1/p"); do
    "$0" down "$lab"
  done
}

# IPv4 mappings are the DNAT rules, IPv6 pinholes the accept rules with a
# destination address, both in miniupnpd's own chains (lab_tools.py reads
# them, in the shape of each miniupnpd release).
mappings() {
  ns_exists "$RTR" || die "no lab $prefix"
  for chain in prerouting_miniupnpd miniupnpd; do
    in_ns "$RTR" nft list chain inet filter "$chain"
  done | python3 "$(dirname "$0")/lab_tools.py" mappings
}

move_desktop() {
  ns_exists "$LAN" || die "no lab $prefix"
  # As a DHCP client's: the new address stays when the old, first one goes.
  in_ns "$LAN" sysctl -qw net.ipv4.conf.lan0.promote_secondaries=1
  case $1 in
    add-first)
      ip -n "$LAN" addr add 192.168.77.9/24 dev lan0 &&
        ip -n "$LAN" route replace default via 192.168.77.1 src 192.168.77.9 || return 1
      # The old address lingers a moment, as a DHCP client's may: long
      # enough to delete what points to it, given the network watcher's
      # burst; without that moment it is the remove-first case.
      sleep 1
      ip -n "$LAN" addr del 192.168.77.2/24 dev lan0 ;;
    remove-first|gap)
      # The default route goes with the last address of its subnet.
      ip -n "$LAN" addr del 192.168.77.2/24 dev lan0 || return 1
      [ "$1" = gap ] && sleep 2
      ip -n "$LAN" addr add 192.168.77.9/24 dev lan0 &&
        ip -n "$LAN" route replace default via 192.168.77.1 ;;
  esac
}

renumber_wan() {
  ns_exists "$RTR" || die "no lab $prefix"
  in_ns "$RTR" sysctl -qw net.ipv4.conf.rtr-wan.promote_secondaries=1
  ip -n "$RTR" addr add 11.0.113.2/24 dev rtr-wan &&
    ip -n "$RTR" addr del 11.0.113.1/24 dev rtr-wan &&
    ip -n "$RTR" route replace default via 11.0.113.50
}

counts() {
  ns_exists "$LAN" || die "no lab $prefix"
  local rules
  rules=$(in_ns "$LAN" nft list chain inet lab output)
  echo "pcp=$(grep '"to-5351"' <<<"$rules" | grep -o 'packets [0-9]*' | cut -d' ' -f2)" \
    "ssdp=$(grep '"to-1900"' <<<"$rules" | grep -o 'packets [0-9]*' | cut -d' ' -f2)"
}

case $command in
  up) ( up ) || { down; exit 1; } ;;
  down) down ;;
  down-all) down_all ;;
  router-stop) router_stop ;;
  router-start) router_start ;;
  mappings) mappings ;;
  counts) counts ;;
  move-desktop-add-first|move-desktop-remove-first|move-desktop-gap) move_desktop "${command#move-desktop-}" ;;
  renumber-wan) renumber_wan ;;
  *) usage ;;
esac
