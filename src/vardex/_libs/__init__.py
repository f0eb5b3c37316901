"""Native extension modules of vardex; each is imported on demand."""
