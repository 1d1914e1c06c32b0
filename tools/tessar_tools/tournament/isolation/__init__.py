"""What confines a sandboxed match process: bubblewrap with resource limits, and its system-call filter."""
