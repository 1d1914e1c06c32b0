"""Protocol buffer modules of the map and replay files.

``map_pb2`` and ``replay_pb2`` are generated from proto/ by ``make proto``;
do not edit them by hand.
"""
