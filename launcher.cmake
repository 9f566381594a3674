# launcher targets
