LOSS_DEFAULTS: dict = {}
