// Holds a precompiled header; compiles to nothing.
