// Anchor so the support library always has one object.
