# tavrel-tool fragment: filled in by its owner.
