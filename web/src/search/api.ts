// Calls of the Search screen: one search over earlier conversations.
import { call } from '../http';

export interface SearchHit {
  chunk_id: number;
  chunk_text: string;
  score: number;
  session_id: string;
  session_title: string;
  message_id: number;
  role: string;
  project_path: string;
  backend: string;
  created_at: string;
}

export interface SearchAnswer {
  results: SearchHit[];
  total: number;
  mode: 'hybrid' | 'fts' | string;
}

export const searchApi = {
  search: (q: string, limit = 20) => call<SearchAnswer>('POST', '/api/rag/search', { q, limit }),
};
