# Component fragment: filled in by its owner.
