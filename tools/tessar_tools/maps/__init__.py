"""Maps: the map tool, generated maps and the sets of maps a series plays on."""
