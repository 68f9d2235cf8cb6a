// Placeholder so the app library has a source before its modules land.
