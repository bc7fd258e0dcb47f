// Compiles the shared precompiled header once so that modules can reuse it.
