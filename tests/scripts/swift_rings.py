#!/usr/bin/python3
"""Writes one-replica account, container and object rings of a single device
"d1" on 127.0.0.1 into a Swift configuration folder, in one process (the
swift-ring-builder command costs a second per call).

Usage: swift_rings.py SWIFT_DIR ACCOUNT_PORT CONTAINER_PORT OBJECT_PORT
"""
import sys

from swift.common.ring import RingBuilder

swift_dir = sys.argv[1]
for name, port in zip(("account", "container", "object"), sys.argv[2:5]):
    builder = RingBuilder(0, 1, 1)  # 2^0 partitions, one replica, min_part_hours 1
    builder.add_dev({"region": 1, "zone": 1, "ip": "127.0.0.1", "port": int(port),
                     "device": "d1", "weight": 1})
    builder.rebalance()
    builder.get_ring().save("%s/%s.ring.gz" % (swift_dir, name))
