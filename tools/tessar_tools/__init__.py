"""Tools around the match engine: the map tool and the file schemas."""
