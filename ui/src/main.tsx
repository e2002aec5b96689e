import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { MainRoot, NoticeRoot } from './roots';
import './styles.css';

export const NO_ROOT = "Tandemquill's window could not be created.";

const element = document.getElementById('root');
if (!element) throw new Error(NO_ROOT);

createRoot(element).render(
  <StrictMode>{window.location.search.includes('toast=1') ? <NoticeRoot /> : <MainRoot />}</StrictMode>,
);
