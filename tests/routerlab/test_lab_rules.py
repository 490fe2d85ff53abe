#!/usr/bin/python3
"""The lab's reading of the router's rules (lab_tools.mappings), on listings
as nft prints miniupnpd's chains: the lab's rows judge the router by it, so
a release whose miniupnpd writes its rules another way must not read as a
router holding nothing."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab_tools  # noqa: E402

# Each as `nft list chain inet filter CHAIN` printed it for a mapping of TCP
# port 113 to 192.168.77.2 and a pinhole for 2001:db8:77::2; the forward
# chain is the same in each.
FORWARD_CHAIN = """table inet filter {
	chain miniupnpd {
		iif "rtr-wan" th dport 113 @nh,128,32 0xc0a84d02 @nh,72,8 0x6 accept
		iif "rtr-wan" th dport 113 @nh,192,128 0x20010db8007700000000000000000002 @nh,48,8 0x6 accept
	}
}
"""
LISTINGS = {
    "miniupnpd 2.3.1 (Debian 12)": """table inet filter {
	chain prerouting_miniupnpd {
		iif "rtr-wan" @nh,72,8 0x6 th dport 113 dnat ip to 192.168.77.2:113
	}
}
""" + FORWARD_CHAIN,
    "miniupnpd 2.3.10 (testing), with a counter": """table inet filter {
	chain prerouting_miniupnpd {
		iif "rtr-wan" @nh,72,8 0x6 th dport 113 counter packets 0 bytes 0 dnat ip to 192.168.77.2:113
	}
}
""" + FORWARD_CHAIN,
    "the lab's own lease gateway": """table inet filter {
	chain prerouting_miniupnpd {
		iif "rtr-wan" tcp dport 113 dnat ip to 192.168.77.2:113
	}
}
""" + FORWARD_CHAIN,
}


class MappingsTest(unittest.TestCase):
    def test_each_shape_reads_as_the_mapping_and_the_pinhole(self):
        for shape, listing in LISTINGS.items():
            with self.subTest(shape):
                self.assertEqual(lab_tools.mappings(listing),
                                 ["mapping tcp 113 192.168.77.2:113", "pinhole tcp 113 [2001:db8:77::2]"])

    def test_empty_chains_hold_nothing(self):
        listing = "table inet filter {\n\tchain prerouting_miniupnpd {\n\t}\n}\n"
        self.assertEqual(lab_tools.mappings(listing + listing.replace("prerouting_miniupnpd", "miniupnpd")), [])


if __name__ == "__main__":
    unittest.main()
