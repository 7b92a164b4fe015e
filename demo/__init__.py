"""The end-to-end example behind `make demo`: synthetic data, training, tiled prediction, scoring."""
