// Platform-independent parts of the platform layer.
