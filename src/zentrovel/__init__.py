"""zentrovel: the local mining engine and its native modules."""
