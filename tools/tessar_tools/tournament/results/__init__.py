"""What the tournament makes of its results: ratings, the standings that explain them, and the reports and exports."""
