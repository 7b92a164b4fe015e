"""Default configuration sections (see tavrel_morlan.config)."""
