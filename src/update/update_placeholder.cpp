// Replaced by the update logic.
