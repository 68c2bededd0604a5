// Owns the precompiled set that the program reuses.
