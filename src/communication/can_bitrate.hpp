#pragma once

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "unique_fd.hpp"

// The bitrate the kernel set a CAN interface to (`ip link set can0 type can bitrate
// N`), read once over rtnetlink; 0 where there is none (vcan, vxcan) or it cannot be
// read. What a bus can carry follows from it: for the lines that say how full a bus
// was. Asks the kernel under its rtnl lock: never call it from a loop or a stop.
class CanBitrate {
public:
    // Bits of an 8-byte standard data frame on the wire, with the most stuff bits it
    // can need and the interframe space: what a full bus carries, at the least.
    static constexpr unsigned kBitsPerFrame = 135;

    static uint32_t of(const char* interface) noexcept {
        const unsigned index = ::if_nametoindex(interface);
        if (index == 0) {
            return 0;
        }
        UniqueFd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!netlink.valid()) {
            return 0;
        }
        const struct timeval wait = {1, 0};  // the kernel answers at once; never hang a constructor on it
        ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        struct {
            struct nlmsghdr header;
            struct ifinfomsg info;
        } request{};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = RTM_GETLINK;
        request.header.nlmsg_flags = NLM_F_REQUEST;
        request.header.nlmsg_seq = 1;
        request.info.ifi_family = AF_UNSPEC;
        request.info.ifi_index = static_cast<int>(index);
        if (::send(netlink.get(), &request, sizeof request, 0) < 0) {
            return 0;
        }
        alignas(struct nlmsghdr) char answer[16384];
        const ssize_t got = ::recv(netlink.get(), answer, sizeof answer, 0);
        if (got <= 0) {
            return 0;
        }
        const auto* header = reinterpret_cast<const struct nlmsghdr*>(answer);
        if (!NLMSG_OK(header, static_cast<unsigned>(got)) || header->nlmsg_type != RTM_NEWLINK) {
            return 0;
        }
        const auto* info = static_cast<const struct ifinfomsg*>(NLMSG_DATA(header));
        const struct rtattr* linkInfo =
            _find(IFLA_RTA(info), static_cast<int>(IFLA_PAYLOAD(header)), IFLA_LINKINFO);
        if (linkInfo == nullptr) {
            return 0;
        }
        const struct rtattr* data = _find(static_cast<const struct rtattr*>(RTA_DATA(linkInfo)),
                                          static_cast<int>(RTA_PAYLOAD(linkInfo)), IFLA_INFO_DATA);
        if (data == nullptr) {
            return 0;
        }
        const struct rtattr* timing = _find(static_cast<const struct rtattr*>(RTA_DATA(data)),
                                            static_cast<int>(RTA_PAYLOAD(data)), IFLA_CAN_BITTIMING);
        if (timing == nullptr || RTA_PAYLOAD(timing) < sizeof(struct can_bittiming)) {
            return 0;
        }
        struct can_bittiming bittiming {};
        std::memcpy(&bittiming, RTA_DATA(timing), sizeof bittiming);
        return bittiming.bitrate;
    }

private:
    static const struct rtattr* _find(const struct rtattr* attribute, int length, unsigned short type) noexcept {
        for (; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
            if ((attribute->rta_type & NLA_TYPE_MASK) == type) {
                return attribute;
            }
        }
        return nullptr;
    }
};
