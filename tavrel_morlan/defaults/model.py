MODEL_DEFAULTS: dict = {}
