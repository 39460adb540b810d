// Placeholder so a library with no modules yet still builds.
