"""tavrel_morlan: detection of line-like structures as open, ordered polylines."""

__version__ = "0.1.0"
